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
import { loadEveryFace } from '../styles/fonts';
import { AuthProvider } from '../auth/AuthContext';
import { sessionRestoredBeforeRender } from '../auth/earlySession';
import App from './App';
import { warmUpReplyRenderer } from '../chat/warmUp';

// The keychain usually answers within a few tens of milliseconds, about the time that drawing the
// loading line and mounting would take; a slower one is not waited for.
const RESTORE_BEFORE_RENDER_MS = 150;

void sessionRestoredBeforeRender(RESTORE_BEFORE_RENDER_MS).then((restored) => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AuthProvider restored={restored}>
        <App />
      </AuthProvider>
    </StrictMode>,
  );
  warmUpReplyRenderer();
  // After the first screen is under way, so that its own faces come first.
  setTimeout(() => loadEveryFace(document.fonts), 0);
});
