// Helpers for tests that need a signed-in page: a stored session the restore accepts as it is.

/** An unsigned JWT-shaped token whose payload carries `exp` (Unix seconds). */
export function tokenExpiringIn(seconds: number, nowMs = Date.now()): string {
  const payload = btoa(JSON.stringify({ exp: Math.floor(nowMs / 1000) + seconds }))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
  return `eyJhbGciOiJub25lIn0.${payload}.sig`;
}

export const ADA = { id: 'user_01', first_name: 'Ada', last_name: 'Lovelace', email: 'ada@example.org' };

export function storedSession(over: Record<string, unknown> = {}): string {
  return JSON.stringify({
    accessToken: tokenExpiringIn(3600),
    refreshToken: 'rt_1',
    user: ADA,
    organizationId: 'org_1',
    organizationName: 'Analytical Engines',
    ...over,
  });
}
