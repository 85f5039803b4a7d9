// The product's web site: the same origin the backend sends as its Origin header.
export const PRODUCT_SITE = 'https://velmora.dev';
export const DOCS_URL = `${PRODUCT_SITE}/docs`;
// The maker's site, credited in the About dialog's footer.
export const MAKER_SITE = 'https://velmora.dev/about';
