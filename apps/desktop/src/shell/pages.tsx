// The one table of the pages the main pane can show, by view name. Each page lives in its own
// folder and is created only while its view is selected; the entry decides which of the
// shell's values the page gets.
import type { ReactNode } from 'react';
import { ConnectorsPage, GatewaysPage, MarketplacePage, SchedulesPage } from '../catalogue/CataloguePages';
import { projectActions } from '../projects/actions';
import { ProjectsPage } from '../projects/ProjectsPage';
import { SkillsPage } from '../skills/SkillsPage';
import { WorkspaceSettings } from '../workspace-settings/WorkspaceSettingsPage';
import { SettingsPage } from '../settings/SettingsPage';
import type { ShellContext, ViewName } from './state';

export type PageView = Exclude<ViewName, 'chat'>;

export const PAGES: Record<PageView, (ctx: ShellContext) => ReactNode> = {
  // ProjectsPage gets the workspace, the project list and onNew/onRefresh/onDelete/onUpdate.
  projects: (ctx) => (
    <ProjectsPage
      workspace={ctx.workspace}
      projects={ctx.state.projects}
      onNew={() => ctx.update({ newProjectOpen: true })}
      {...projectActions(ctx.workspace, (next) => ctx.update((s) => ({ projects: next(s.projects) })))}
    />
  ),
  // SkillsPage gets the workspace.
  skills: (ctx) => <SkillsPage workspace={ctx.workspace} />,
  // The catalogue pages take no inputs.
  marketplace: () => <MarketplacePage />,
  connectors: () => <ConnectorsPage />,
  gateways: () => <GatewaysPage />,
  schedules: () => <SchedulesPage />,
  // WorkspaceSettingsPage gets the workspace name as the sidebar shows it, the models and the
  // workspace.
  workspace: (ctx) => (
    <WorkspaceSettings workspace={ctx.workspace} workspaceName={ctx.workspaceName} models={ctx.state.models} />
  ),
  settings: () => <SettingsPage />,
};
