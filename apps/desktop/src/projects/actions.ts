// What the projects page asks of the shell that owns the project list: reload it, delete from
// it and change one of its entries. The list itself stays in the shell.
import { errorText, listProjects } from '../bridge';
import type { Project } from '../records';
import { showAlert } from '../ui';
import { deleteProject, updateProject, type ProjectPatch } from './api';

export interface ProjectActions {
  onRefresh: () => Promise<void>;
  /** Rejects with the error text of the deletion or of the reload after it. */
  onDelete: (id: string) => Promise<void>;
  /** Yields the changed record, or nothing once the failure has been shown. */
  onUpdate: (id: string, patch: ProjectPatch) => Promise<Project | undefined>;
}

export type SetProjects = (next: (projects: Project[]) => Project[]) => void;

export function projectActions(workspace: string, setProjects: SetProjects): ProjectActions {
  return {
    async onRefresh() {
      try {
        const list = await listProjects(workspace);
        setProjects(() => list);
      } catch {
        // A failed reload keeps what is on screen.
      }
    },
    async onDelete(id) {
      await deleteProject(workspace, id);
      const list = await listProjects(workspace);
      setProjects(() => list);
    },
    async onUpdate(id, patch) {
      try {
        const changed = await updateProject(workspace, id, patch);
        setProjects((list) => list.map((p) => (p.id === id ? changed : p)));
        return changed;
      } catch (failure) {
        await showAlert(`Update failed: ${errorText(failure)}`);
        return undefined;
      }
    },
  };
}
