// The one table of the pages the main pane can show: a row gives the view's name, the label and
// symbol the command menu shows for it, its component, and where the sidebar lists it. The view
// names, the command menu's entries, the sidebar's page entries and the pane's content all come
// from here, so a new page is one row and its folder.
// Each page lives in its own folder and is created only while its view is selected; its entry
// here decides which of the shell's values it gets, and subscribes to them.
import { lazy, useMemo, type ComponentType } from 'react';
import type { ListsStore } from '../lists';
import { projectActions } from '../projects/actions';
import { ProjectsPage } from '../projects/ProjectsPage';
import { SettingsPage } from '../settings/SettingsPage';
import { SkillsPage } from '../skills/SkillsPage';
import { useStore } from '../store';
import type { SymbolName } from '../ui';
import { WorkspaceSettings } from '../workspace-settings/WorkspaceSettingsPage';

/** What the shell hands every page; each entry takes the part it needs. */
export interface PageInputs {
  /** The signed-in workspace's id. */
  workspace: string;
  /** The workspace name as the sidebar shows it. */
  workspaceName: string;
  lists: ListsStore;
  openNewProject: () => void;
}

/** The sidebar's sections that list pages, top to bottom. */
export const SIDEBAR_SECTIONS = ['Skills', 'Automation'] as const;

/** Where the sidebar lists a page: its section, and its label there when that differs. */
export interface SidebarEntry {
  section: (typeof SIDEBAR_SECTIONS)[number];
  label?: string;
}

export interface Page {
  view: string;
  label: string;
  icon: SymbolName;
  component: ComponentType<PageInputs>;
  /** Pages without one are reached from the sidebar's own controls or the command menu alone. */
  sidebar?: SidebarEntry;
}

// ProjectsPage gets the workspace, the project list and onNew/onRefresh/onDelete/onUpdate.
function Projects({ workspace, lists, openNewProject }: PageInputs) {
  const projects = useStore(lists, (l) => l.projects);
  const actions = useMemo(
    () => projectActions(workspace, (next) => lists.set((l) => ({ projects: next(l.projects) }))),
    [workspace, lists],
  );
  return <ProjectsPage workspace={workspace} projects={projects} onNew={openNewProject} {...actions} />;
}

// SkillsPage gets the workspace.
function Skills({ workspace }: PageInputs) {
  return <SkillsPage workspace={workspace} />;
}

// WorkspaceSettingsPage gets the workspace name as the sidebar shows it, the models and the
// workspace.
function Workspace({ workspace, workspaceName, lists }: PageInputs) {
  const models = useStore(lists, (l) => l.models);
  return <WorkspaceSettings workspace={workspace} workspaceName={workspaceName} models={models} />;
}

// The catalogue pages take no inputs, and the first screen draws none of them: their module is
// loaded the first time one is shown.
const catalogue = () => import('../catalogue/CataloguePages');
const Marketplace = lazy(() => catalogue().then((m) => ({ default: m.MarketplacePage })));
const Connectors = lazy(() => catalogue().then((m) => ({ default: m.ConnectorsPage })));
const Gateways = lazy(() => catalogue().then((m) => ({ default: m.GatewaysPage })));
const Schedules = lazy(() => catalogue().then((m) => ({ default: m.SchedulesPage })));

/** In the command menu's order, which is also the order of the sidebar's entries in a section. */
export const PAGES = [
  { view: 'projects', label: 'Projects', icon: 'create_new_folder', component: Projects },
  { view: 'skills', label: 'Skills', icon: 'auto_awesome', component: Skills, sidebar: { section: 'Skills', label: 'Agent Skills' } },
  { view: 'marketplace', label: 'Marketplace', icon: 'storefront', component: Marketplace, sidebar: { section: 'Skills' } },
  { view: 'connectors', label: 'Connectors', icon: 'hub', component: Connectors, sidebar: { section: 'Automation' } },
  { view: 'gateways', label: 'Gateways', icon: 'cell_tower', component: Gateways, sidebar: { section: 'Automation' } },
  { view: 'schedules', label: 'Schedules', icon: 'schedule', component: Schedules, sidebar: { section: 'Automation' } },
  { view: 'settings', label: 'Settings', icon: 'settings', component: SettingsPage },
  { view: 'workspace', label: 'Workspace Settings', icon: 'tune', component: Workspace },
] as const satisfies readonly Page[];

export type PageView = (typeof PAGES)[number]['view'];

/** The pages the sidebar lists under `section`, in the table's order, with the label it shows. */
export function sidebarPages(section: SidebarEntry['section']): { view: PageView; label: string; icon: SymbolName }[] {
  return PAGES.flatMap((p): { view: PageView; label: string; icon: SymbolName }[] => {
    const entry: SidebarEntry | undefined = 'sidebar' in p ? p.sidebar : undefined;
    return entry?.section === section ? [{ view: p.view, label: entry.label ?? p.label, icon: p.icon }] : [];
  });
}

const BY_VIEW = new Map<string, Page>(PAGES.map((p) => [p.view, p]));

export function pageOf(view: PageView): Page {
  const page = BY_VIEW.get(view);
  if (!page) throw new Error(`no page is named ${view}`);
  return page;
}
