// The system's Chromium under playwright-core, which brings no browser of
// its own: QVZ_BROWSER, as the build found it (Debian's
// chromium-headless-shell or chromium).
import { chromium } from 'playwright-core';

export async function launch() {
  const executablePath = process.env.QVZ_BROWSER;
  if (!executablePath) throw new Error('QVZ_BROWSER is not set');
  const args = [];
  // Chromium refuses to run as root with its sandbox (CI runs as root).
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args, headless: true });
}
