// Shows that the bridge answers even without the real front end.
const app = window.velmora && window.velmora.App;
if (app && app.GetAppVersion) {
  app.GetAppVersion().then((v) => {
    document.getElementById('version').textContent = `Version ${v}`;
  });
}
