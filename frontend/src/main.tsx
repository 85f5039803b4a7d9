import './fonts.css';
import './index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './AppRoot';
import { I18nProvider } from './i18n/I18nProvider';

// Animations that only decorate stop while nobody can see them (the window hidden to the tray).
const markHidden = () => document.documentElement.toggleAttribute('data-page-hidden', document.hidden);
document.addEventListener('visibilitychange', markHidden);
markHidden();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <I18nProvider>
      <AppRoot />
    </I18nProvider>
  </StrictMode>,
);
