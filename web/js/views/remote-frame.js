// "/desktop-remote-frame": one side of the frame drawn around a remotely controlled area; the
// whole window is one colour.
export function mount() {
  document.title = "Tavrix Remote Control Frame";
  document.documentElement.classList.add("remote-frame");
}
