// The JavaScript lint of the page and its Node tests (scripts/check-format.sh runs it). Kept to
// rules that catch faults, with the globals each place really has, so that nothing from another
// script can be used without an import.

const shared = { console: 'readonly', queueMicrotask: 'readonly', setTimeout: 'readonly', clearTimeout: 'readonly',
  setInterval: 'readonly', clearInterval: 'readonly', globalThis: 'readonly', performance: 'readonly', atob: 'readonly',
  TextDecoder: 'readonly', TextEncoder: 'readonly', Intl: 'readonly', URL: 'readonly', Blob: 'readonly', navigator: 'readonly' };

const browser = { window: 'readonly', document: 'readonly', Worker: 'readonly', IntersectionObserver: 'readonly',
  requestAnimationFrame: 'readonly' };

const worker = { self: 'readonly', OffscreenCanvas: 'readonly', createImageBitmap: 'readonly' };

const node = { process: 'readonly', Buffer: 'readonly' };

const rules = {
  'no-undef': 'error',
  'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
  'no-redeclare': 'error',
  'no-shadow': 'error',
  'no-use-before-define': ['error', { functions: false }],
  'no-var': 'error',
  'prefer-const': 'error',
  eqeqeq: ['error', 'smart'],
  'no-implicit-globals': 'error',
  'no-unreachable': 'error',
  'no-dupe-keys': 'error',
  'no-duplicate-imports': 'error',
  'no-self-assign': 'error',
  'no-constant-condition': ['error', { checkLoops: false }],
  'no-fallthrough': 'error',
  'no-empty': ['error', { allowEmptyCatch: false }],
  'require-await': 'error',
  'no-return-await': 'error',
  'no-promise-executor-return': 'error',
  'no-async-promise-executor': 'error',
  'no-unsafe-finally': 'error',
  camelcase: ['error', { properties: 'never' }],
};

export default [
  {
    files: ['web/js/**/*.js'],
    ignores: ['web/js/preview-worker.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...shared, ...browser } },
    rules,
  },
  {
    files: ['web/js/preview-worker.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...shared, ...worker } },
    rules,
  },
  {
    files: ['tests/web/**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...shared, ...node } },
    // Stand-ins for the bridge are async to answer as it does, awaiting nothing.
    rules: { ...rules, 'require-await': 'off' },
  },
];
