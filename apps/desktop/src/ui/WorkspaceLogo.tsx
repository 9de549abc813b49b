/**
 * The hue of a workspace's logo, stable for its id: a 31-multiplier hash over the id's UTF-16
 * code units kept as an unsigned 32-bit value.
 */
export function logoHue(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i++) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) >>> 0;
  return hash % 360;
}

export function logoLetter(name: string): string {
  const trimmed = name.trim();
  return trimmed === '' ? 'W' : [...trimmed][0].toUpperCase();
}

/** A rounded square with the workspace's initial on a colour taken from its id. */
export function WorkspaceLogo({ name, id, large = false }: { name: string; id: string; large?: boolean }) {
  return (
    <span className={large ? 'ws-logo ws-logo-lg' : 'ws-logo'} style={{ background: `hsl(${logoHue(id)}, 55%, 45%)` }} aria-hidden="true">
      {logoLetter(name)}
    </span>
  );
}
