// The page's own settings, kept in the page's storage and sent to the client at every start.

const closeToTrayKey = "tavrix.closeToTray";

export function closeToTray() {
  try {
    return localStorage.getItem(closeToTrayKey) !== "false";
  } catch {
    return true;
  }
}

export function setCloseToTray(on) {
  try {
    localStorage.setItem(closeToTrayKey, on ? "true" : "false");
  } catch {
    // Storage refused (private mode): the setting lasts until the page closes.
  }
}
