// The skill commands of the native side, and the record they answer.
import { invoke } from '../bridge';

/** One installed skill as the daemon records it. */
export interface Skill {
  id: string;
  name: string;
  description: string | null;
  source: string;
  /** How the daemon fetched it: "git" or "path". */
  source_kind: string;
  version: string | null;
  installed_at: number;
}

export function listSkills(workspace: string): Promise<Skill[]> {
  return invoke<Skill[]>('list_skills', { workspace });
}

export function installSkill(workspace: string, source: string): Promise<Skill> {
  return invoke<Skill>('install_skill', { workspace, source });
}

export function uninstallSkill(workspace: string, id: string): Promise<void> {
  return invoke<void>('uninstall_skill', { workspace, id });
}
