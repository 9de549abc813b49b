// The project commands of the native side. Every one works on the signed-in workspace.
import { invoke } from '../bridge';
import type { Project } from '../records';

/** A change of one project: exactly one field at a time. */
export type ProjectPatch = { name: string } | { color: string } | { instructions: string };

export function createProject(workspace: string, name: string): Promise<Project> {
  return invoke<Project>('create_project', { workspace, name });
}

export function updateProject(workspace: string, id: string, patch: ProjectPatch): Promise<Project> {
  return invoke<Project>('update_project', { workspace, id, patch });
}

export function deleteProject(workspace: string, id: string): Promise<void> {
  return invoke<void>('delete_project', { workspace, id });
}

export function openProjectFolder(workspace: string, id: string): Promise<void> {
  return invoke<void>('open_project_folder', { workspace, id });
}
