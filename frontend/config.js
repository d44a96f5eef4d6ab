// Fixed addresses of the product's web pages and set-up scripts, and the digests the copied
// set-up commands check before they run anything.
export const GUIDE_URL = 'https://brindlex.org/docs/getting-started';
export const PLUGIN_GUIDE_URL = 'https://brindlex.org/plugins/guide';
export const DEFAULT_REGISTRY_URL = 'https://hub.brindlex.org';
// The same endpoint and set-up script the cloud machine's start-up script fetches.
export const SETUP_ENDPOINT = 'https://get.brindlex.org';
export const CLOUDSHELL_URL = 'https://console.aws.amazon.com/cloudshell/home';
export const GITHUB_HOST = 'github.com';

// SHA-256 of the published set-up scripts; a script with any other digest is never run. They
// are pinned when the scripts are published (the set-up script's digest is also in the cloud
// machine's start-up script); until then no download passes the check.
export const SETUP_SCRIPT_SHA256 = '0000000000000000000000000000000000000000000000000000000000000000';
export const AWS_SETUP_SCRIPT_SHA256 = '0000000000000000000000000000000000000000000000000000000000000000';
