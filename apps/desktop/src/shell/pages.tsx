// The one table of the pages the main pane can show, by view name. Each page lives in its own
// folder and is created only while its view is selected; the entry decides which of the
// shell's values the page gets, and subscribes to them.
import { useMemo, type ComponentType } from 'react';
import { ConnectorsPage, GatewaysPage, MarketplacePage, SchedulesPage } from '../catalogue/CataloguePages';
import { projectActions } from '../projects/actions';
import { ProjectsPage } from '../projects/ProjectsPage';
import { SettingsPage } from '../settings/SettingsPage';
import { SkillsPage } from '../skills/SkillsPage';
import { useStore } from '../store';
import { WorkspaceSettings } from '../workspace-settings/WorkspaceSettingsPage';
import { useShell, type ViewName } from './model';

export type PageView = Exclude<ViewName, 'chat'>;

// ProjectsPage gets the workspace, the project list and onNew/onRefresh/onDelete/onUpdate.
function Projects() {
  const { model, workspace } = useShell();
  const { lists, chrome } = model;
  const projects = useStore(lists, (l) => l.projects);
  const actions = useMemo(
    () => projectActions(workspace, (next) => lists.set((l) => ({ projects: next(l.projects) }))),
    [workspace, lists],
  );
  return <ProjectsPage workspace={workspace} projects={projects} onNew={() => chrome.set({ newProjectOpen: true })} {...actions} />;
}

// SkillsPage gets the workspace.
function Skills() {
  return <SkillsPage workspace={useShell().workspace} />;
}

// WorkspaceSettingsPage gets the workspace name as the sidebar shows it, the models and the
// workspace.
function Workspace() {
  const { model, workspace, workspaceName } = useShell();
  const models = useStore(model.lists, (l) => l.models);
  return <WorkspaceSettings workspace={workspace} workspaceName={workspaceName} models={models} />;
}

export const PAGES: Record<PageView, ComponentType> = {
  projects: Projects,
  skills: Skills,
  // The catalogue pages take no inputs.
  marketplace: MarketplacePage,
  connectors: ConnectorsPage,
  gateways: GatewaysPage,
  schedules: SchedulesPage,
  workspace: Workspace,
  settings: SettingsPage,
};
