// Build settings of the front end. Every value that differs between builds (the sign-in client,
// where it returns to, the account backend and the web site) is read here from Vite's environment
// and nowhere else; each has a documented default so that a plain `npm run build` works. The
// native build passes them from its cache values of the same names (cmake/Settings.cmake).
//
//   VITE_WORKOS_CLIENT_ID     the public WorkOS client id ("client_" + 26 characters); no default:
//                             without it the sign-in screen says that sign-in is not configured.
//   VITE_WORKOS_REDIRECT_URI  where WorkOS sends the browser back; default "lumox://callback".
//   VITE_LUMOX_API_BASE       the account backend that creates and renames organisations;
//                             default "https://api.lumox.app".
//   VITE_LUMOX_SITE_BASE      the product's web site; default "https://lumox.app".
//   VITE_LUMOX_VERSION        the application's version. Not a setting of its own: the native
//                             build always passes its LUMOX_VERSION, the version of both
//                             programs. Front ends built without it (the development server,
//                             the tests) say "dev".
//
// None of these is a secret: the desktop is a public client and holds no client secret.

const env = import.meta.env;

function setting(value: string | undefined, fallback: string): string {
  return value && value.trim() !== '' ? value.trim() : fallback;
}

/** Name of the variable that supplies the client id, quoted in the not-configured message. */
export const CLIENT_ID_VARIABLE = 'VITE_WORKOS_CLIENT_ID';

export const CLIENT_ID: string = setting(env.VITE_WORKOS_CLIENT_ID, '');
export const REDIRECT_URI: string = setting(env.VITE_WORKOS_REDIRECT_URI, 'lumox://callback');
/** The WorkOS API itself is not a per-build choice. */
export const API_BASE = 'https://api.workos.com';
export const LUMOX_API_BASE: string = setting(env.VITE_LUMOX_API_BASE, 'https://api.lumox.app').replace(/\/+$/, '');
export const SITE_BASE: string = setting(env.VITE_LUMOX_SITE_BASE, 'https://lumox.app').replace(/\/+$/, '');
export const APP_VERSION: string = setting(env.VITE_LUMOX_VERSION, 'dev');
