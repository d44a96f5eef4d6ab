// Fixed addresses of the product's web pages and set-up scripts, and the digests the copied
// set-up commands check before they run anything.
export const GUIDE_URL = 'https://brindlex.org/docs/getting-started';
export const PLUGIN_GUIDE_URL = 'https://brindlex.org/plugins/guide';
export const DEFAULT_REGISTRY_URL = 'https://hub.brindlex.org';
// The set-up script endpoint (a build setting) and the SHA-256 of dist/setup.sh, which the release
// publishes there as /setup.sh: the build writes both into setup_script.js from that file.
export { SETUP_ENDPOINT, SETUP_SCRIPT_SHA256 } from './setup_script.js';
export const CLOUDSHELL_URL = 'https://console.aws.amazon.com/cloudshell/home';
export const GITHUB_HOST = 'github.com';

// SHA-256 of the cloud account's set-up script, which this build does not ship: until it is
// pinned, no download passes the check and nothing runs.
export const AWS_SETUP_SCRIPT_SHA256 = '0000000000000000000000000000000000000000000000000000000000000000';
