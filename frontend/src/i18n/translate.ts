import { en, type StringTable } from './en';

type Leaves<T, P extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

/** Every dotted key of the English table. */
export type TextKey = Leaves<typeof en>;

export type TextParams = Record<string, string | number>;

export const locales: Record<string, StringTable> = { en };

export const availableLocales: readonly { code: string; label: string }[] = [
  { code: 'en', label: 'English' },
];

function lookup(table: StringTable | undefined, key: string): string | undefined {
  let node: string | StringTable | undefined = table;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    if (!Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

/** Fills {word} placeholders that have a parameter; others stay as written. */
export function fillPlaceholders(text: string, params: TextParams): string {
  return text.replace(/\{(\w+)\}/g, (whole, word: string) =>
    Object.prototype.hasOwnProperty.call(params, word) ? String(params[word]) : whole,
  );
}

/** The text for a key in a locale, English when the locale lacks it, else the key itself. */
export function translate(locale: string, key: string, params?: TextParams): string {
  let text = lookup(locales[locale], key);
  if (text === undefined && locale !== 'en') text = lookup(locales.en, key);
  if (text === undefined) text = key;
  return params ? fillPlaceholders(text, params) : text;
}

export function isKnownLocale(code: string | null): code is string {
  return code !== null && Object.prototype.hasOwnProperty.call(locales, code);
}
