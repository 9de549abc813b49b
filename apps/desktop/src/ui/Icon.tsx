import type { SymbolName } from './symbols';

/**
 * One glyph of the symbol font, chosen by its ligature name ("settings", "folder_open"). Without
 * the font the name itself shows as text, which keeps every control readable.
 */
export function Icon({ name, small = false }: { name: SymbolName; small?: boolean }) {
  return (
    <span className={small ? 'mi sm' : 'mi'} aria-hidden="true">
      {name}
    </span>
  );
}
