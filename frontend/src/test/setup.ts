import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { resetMock } from '../lib/mock';

// jsdom lays nothing out, and has no scrolling to do: the list's scroll to a
// row it focuses is a no-op here.
Element.prototype.scrollIntoView ??= function scrollIntoView() {};

afterEach(() => {
  cleanup();
  resetMock();
  delete window.velmora;
  window.localStorage.clear();
  document.documentElement.classList.remove('dark');
  vi.useRealTimers();
});
