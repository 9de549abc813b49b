import { useLayoutEffect, useRef, useState } from 'react';
import type { Project } from '../records';
import { focusIsLost, Icon, ProjectDot } from '../ui';
import type { ProjectActions } from './actions';
import { createdDate } from './format';
import { ProjectDetail } from './ProjectDetail';

export interface ProjectsPageProps extends ProjectActions {
  workspace: string;
  projects: Project[];
  onNew: () => void;
}

export function ProjectsPage(props: ProjectsPageProps) {
  const [search, setSearch] = useState('');
  // A copy of the record, not a link into the shell's list: a reload of the list leaves it be.
  const [open, setOpen] = useState<Project | null>(null);
  // Back from a project, the focus that the page had goes to the row of the project that was open.
  const lastOpen = useRef<string | null>(null);
  const openId = open?.id ?? null;
  useLayoutEffect(() => {
    const was = lastOpen.current;
    lastOpen.current = openId;
    if (openId !== null || was === null || !focusIsLost()) return;
    document.querySelector<HTMLElement>(`.project-card[data-project-id="${CSS.escape(was)}"]`)?.focus();
  }, [openId]);

  if (open) {
    return <ProjectDetail key={open.id} {...props} project={open} setProject={setOpen} onBack={() => setOpen(null)} />;
  }

  const needle = search.toLowerCase();
  const shown = needle === '' ? props.projects : props.projects.filter((p) => p.name.toLowerCase().includes(needle));

  return (
    <div className="page">
      <div className="page-head">
        <h1>Projects</h1>
        <button type="button" className="primary" onClick={props.onNew}>
          <Icon name="add" small />
          New project
        </button>
      </div>
      <p className="muted">Group chats, brands, skills, and connectors by project or initiative.</p>
      <div className="filter-row">
        <input className="search-input" placeholder="Search projects…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button type="button" className="icon-btn round" title="Refresh" onClick={() => void props.onRefresh()}>
          <Icon name="refresh" small />
        </button>
      </div>
      {shown.length === 0 ? (
        <div className="empty-state">
          <p className="muted">{search !== '' ? 'No projects match your search.' : 'No projects yet.'}</p>
        </div>
      ) : (
        <div className="project-list">
          {shown.map((p) => (
            <button type="button" key={p.id} className="project-card" data-project-id={p.id} onClick={() => setOpen(p)}>
              <ProjectDot project={p} size={28} />
              <div className="project-body">
                <div className="project-name">{p.name}</div>
                <div className="project-meta">Created {createdDate(p.created_at)}</div>
              </div>
              <Icon name="chevron_right" small />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
