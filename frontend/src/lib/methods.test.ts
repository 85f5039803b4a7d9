import { describe, expect, it } from 'vitest';
import { API_BINDINGS, BOUND_METHOD_NAMES, BOUND_METHODS, PAGE_METHODS } from './methods';

describe('bound method list', () => {
  it('names the 34 exported methods once each', () => {
    expect(BOUND_METHODS).toHaveLength(34);
    expect(new Set(BOUND_METHOD_NAMES).size).toBe(34);
    for (const m of BOUND_METHODS) {
      expect(m.name).toMatch(/^[A-Z][A-Za-z]+$/);
      expect(Number.isInteger(m.args) && m.args >= 0).toBe(true);
    }
  });

  it('the page calls 31 of them, each one in the list', () => {
    expect(new Set(PAGE_METHODS).size).toBe(31);
    for (const name of PAGE_METHODS) expect(BOUND_METHOD_NAMES).toContain(name);
    const unused = BOUND_METHOD_NAMES.filter((n) => !PAGE_METHODS.includes(n));
    expect(unused.sort()).toEqual(['IsQuitting', 'MarkQuitting', 'NotifyMinimizedToTray']);
  });

  it('every api member is its method name with a lower-case first letter', () => {
    for (const [member, binding] of Object.entries(API_BINDINGS)) {
      expect(binding.method[0].toLowerCase() + binding.method.slice(1)).toBe(member);
    }
  });
});
