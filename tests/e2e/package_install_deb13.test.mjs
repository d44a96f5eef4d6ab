// The Debian 13 package, built and installed in clean roots of its release (lib/package_install.mjs).
import { fileURLToPath } from 'node:url';
import { packageInstallTest } from './lib/package_install.mjs';

await packageInstallTest('deb13', fileURLToPath(import.meta.url));
