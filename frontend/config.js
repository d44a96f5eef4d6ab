// Fixed addresses of the product's web pages and set-up scripts, and the digests the copied
// set-up commands check before they run anything.
export const GUIDE_URL = 'https://brindlex.org/docs/getting-started';
export const PLUGIN_GUIDE_URL = 'https://brindlex.org/plugins/guide';
export const DEFAULT_REGISTRY_URL = 'https://hub.brindlex.org';
export const SETUP_ENDPOINT = 'https://setup.brindlex.org';
export const CLOUDSHELL_URL = 'https://console.aws.amazon.com/cloudshell/home';
export const GITHUB_HOST = 'github.com';

// SHA-256 of the published set-up scripts; a script with any other digest is never run.
export const SETUP_SCRIPT_SHA256 = '5d3f6a1e0c9b8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170615';
export const AWS_SETUP_SCRIPT_SHA256 = 'c8b0e3f1a2d4c6e8f0a1b3c5d7e9f1a2b4c6d8e0f2a3b5c7d9e1f3a5b7c9d1e3';
