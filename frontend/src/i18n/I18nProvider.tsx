import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { readStored, STORAGE_KEYS, writeStored } from '../lib/storage';
import {
  availableLocales,
  isKnownLocale,
  translate,
  type TextKey,
  type TextParams,
} from './translate';

export interface I18nValue {
  locale: string;
  setLocale: (code: string) => void;
  availableLocales: typeof availableLocales;
  t: (key: TextKey, params?: TextParams) => string;
}

function initialLocale(): string {
  const stored = readStored(STORAGE_KEYS.locale);
  return isKnownLocale(stored) ? stored : 'en';
}

const I18nContext = createContext<I18nValue>({
  locale: 'en',
  setLocale: () => {},
  availableLocales,
  t: (key, params) => translate('en', key, params),
});

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState(initialLocale);

  const setLocale = useCallback((code: string) => {
    setLocaleState(code);
    writeStored(STORAGE_KEYS.locale, code);
  }, []);

  const t = useCallback(
    (key: TextKey, params?: TextParams) => translate(locale, key, params),
    [locale],
  );

  const value = useMemo(
    () => ({ locale, setLocale, availableLocales, t }),
    [locale, setLocale, t],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  return useContext(I18nContext);
}
