// The element ids that tie the tab bar's tabs to the views they show: a tab names its view with
// aria-controls, and the view names its tab with aria-labelledby. The tab bar and the views are
// drawn by different features, so both take the ids from here.

/** The chat area, on show for every chat tab. */
export const CHAT_PANEL_ID = 'chat-tabpanel';

/** The id of the tab whose key is a chat's ("chat:<id>") or a terminal tab's id. */
export const tabElementId = (key: string) => `tab-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`;

/** The id of a terminal tab's view. */
export const terminalPanelId = (shellId: string) => `tabpanel-${shellId.replace(/[^A-Za-z0-9_-]/g, '_')}`;

/** The hidden text that tells how a focused tab is closed; each tab is described by it. */
export const TAB_CLOSE_HINT_ID = 'tab-close-hint';
