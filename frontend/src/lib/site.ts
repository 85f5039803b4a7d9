// The product's web site: the same origin the backend sends as its Origin header.
export const PRODUCT_SITE = 'https://velmora.dev';
export const DOCS_URL = `${PRODUCT_SITE}/docs`;
