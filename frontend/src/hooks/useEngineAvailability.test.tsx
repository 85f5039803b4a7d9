import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { useEngineAvailability } from './useEngineAvailability';

describe('useEngineAvailability', () => {
  it('the development mock offers every engine', async () => {
    // First a backend with nothing to offer, so that the mock's answers are seen to arrive.
    installFakeBridge({ answers: { AvailableVersions: [] } });
    const { result } = renderHook(() => useEngineAvailability());
    act(() => result.current.refresh());
    await waitFor(() => expect(result.current.unavailable.size).toBe(4));
    delete window.velmora;
    act(() => result.current.refresh());
    await waitFor(() => expect([...result.current.unavailable]).toEqual([]));
  });

  it('an answer that comes after a newer one is dropped', async () => {
    const bridge = installFakeBridge();
    const answers: ((list: string[]) => void)[] = [];
    bridge.methods.AvailableVersions.mockImplementation(
      (engine) => new Promise((resolve) => (engine === 'mysql' ? answers.push(resolve) : resolve(['1']))),
    );
    const { result } = renderHook(() => useEngineAvailability());
    act(() => result.current.refresh());
    act(() => result.current.refresh());
    await act(async () => answers[1]([]));
    await waitFor(() => expect([...result.current.unavailable]).toEqual(['mysql']));
    await act(async () => answers[0](['8.4.2']));
    expect([...result.current.unavailable]).toEqual(['mysql']);
  });
});
