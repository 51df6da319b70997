// What the views share: bringing a new system into sight while the music plays, and the window
// widths the page is laid out for, which the exporter names once (on the page's body).
const controls = () => document.querySelector(".controls");

// Scrolls so that `box` (a client rectangle) is in sight below the sticky controls, if it is not;
// smoothly, or at once ("instant") where the view has changed anyway.
export function keepInView(box, behavior = "smooth") {
  const covered = controls().getBoundingClientRect().bottom;
  if (box.top < covered || box.bottom > window.innerHeight) {
    // To a place in the page, not by a distance: a scroll still under way must not add to it.
    window.scrollTo({ top: window.scrollY + box.top - covered - 8, behavior });
  }
}

// Whether the window is a phone's, as the style sheet's own media query says.
export function isPhone() {
  return window.matchMedia(document.body.dataset.phoneQuery).matches;
}
