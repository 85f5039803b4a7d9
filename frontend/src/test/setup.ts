import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { resetMock } from '../lib/mock';

afterEach(() => {
  cleanup();
  resetMock();
  delete window.velmora;
  window.localStorage.clear();
  document.documentElement.classList.remove('dark');
  vi.useRealTimers();
});
