import { listProjects } from '../bridge';
import type { Project } from '../records';
import { createProject } from './api';

export interface NewProjectDialogProps {
  workspace: string;
  /** The typed name lives with the shell, so that it survives closing the dialog. */
  name: string;
  onNameChange: (name: string) => void;
  onClose: () => void;
  /**
   * Called after a successful create with the reloaded list, or null when the reload failed, and
   * the created project.
   */
  onCreated: (projects: Project[] | null, created: Project) => void;
}

/** The "New project" dialog, drawn by the shell over every view. */
export function NewProjectDialog({ workspace, name, onNameChange, onClose, onCreated }: NewProjectDialogProps) {
  const submit = async () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    let created: Project;
    try {
      created = await createProject(workspace, trimmed);
    } catch {
      // A failed create leaves the dialog open with the typed name.
      return;
    }
    onNameChange('');
    onClose();
    const list = await listProjects(workspace).catch(() => null);
    onCreated(list, created);
  };

  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="new-project-title" onClick={(e) => e.stopPropagation()}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <h2 className="modal-title" id="new-project-title">
            New project
          </h2>
          <p className="muted">Projects group related chats, skills, and connectors.</p>
          <input
            className="modal-input"
            autoFocus
            aria-label="Project name"
            placeholder="Project name"
            value={name}
            onChange={(e) => onNameChange(e.target.value)}
          />
          <div className="modal-actions">
            <button type="button" className="ghost" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={name.trim() === ''}>
              Create
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
