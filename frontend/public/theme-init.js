// Runs before the first paint so the window never flashes the wrong theme.
// A stored "dark" wins; a stored "light" wins; anything else follows the system.
(function () {
  try {
    var stored = null;
    try {
      stored = window.localStorage.getItem('velmora-theme');
    } catch (e) {
      stored = null;
    }
    var systemDark =
      !!window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    var dark = stored === 'dark' || (stored !== 'light' && systemDark);
    document.documentElement.classList.toggle('dark', dark);
  } catch (e) {
    // A theme is cosmetic; never let it stop the page.
  }
})();
