/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_WORKOS_CLIENT_ID?: string;
  readonly VITE_WORKOS_REDIRECT_URI?: string;
  readonly VITE_LUMOX_API_BASE?: string;
  readonly VITE_LUMOX_SITE_BASE?: string;
  readonly VITE_LUMOX_VERSION?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
