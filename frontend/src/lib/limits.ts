/**
 * The longest instance name the backend takes, in characters. The name
 * fields stop there, so the limit is never first met as an error after
 * Create or Save. (The field counts UTF-16 units, so a name of characters
 * outside the BMP stops earlier than the backend would.)
 */
export const NAME_MAX_LENGTH = 200;
