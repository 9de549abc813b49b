// First of all, so that the keychain's answer is on its way while the rest of the page loads.
import './startEarly';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
// The fonts travel inside the program so that the window works offline and starting it tells no
// outside host anything. The symbol font is cut down at build time (ui/Icon.css).
import '@fontsource/cal-sans/400.css';
import '@fontsource-variable/dm-sans/wght.css';
import '@fontsource/dm-mono/400.css';
import '@fontsource/dm-mono/500.css';
import '../styles/index.css';
import { AuthProvider } from '../auth/AuthContext';
import App from './App';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AuthProvider>
      <App />
    </AuthProvider>
  </StrictMode>,
);
