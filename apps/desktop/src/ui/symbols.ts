/**
 * Every symbol the interface draws, by its ligature name. The build keeps exactly these glyphs of
 * the symbol font (apps/desktop/native/tools/subset_symbols.py reads this list), so a name missing
 * here would show as plain text: `Icon` accepts only these names.
 */
export const SYMBOLS = [
  'add',
  'archive',
  'arrow_back',
  'arrow_upward',
  'auto_awesome',
  'cell_tower',
  'chat_bubble',
  'chevron_right',
  'close',
  'create_new_folder',
  'dock_to_left',
  'dock_to_right',
  'download',
  'edit',
  'edit_square',
  'expand_less',
  'expand_more',
  'folder_open',
  'home',
  'hub',
  'link',
  'logout',
  'mail',
  'open_in_new',
  'person',
  'power',
  'refresh',
  'save',
  'schedule',
  'search',
  'settings',
  'storefront',
  'swap_horiz',
  'system_update',
  'terminal',
  'tune',
] as const;

export type SymbolName = (typeof SYMBOLS)[number];
