// A strip that scrolls sideways fades at the edge where more of it lies, so that a phone shows
// there is more to reach: the classes "more-start" and "more-end" follow the scroll position,
// the strip's size and its contents.

// Which edges hide something: {start, end} for a strip scrolled `left` of `scrollWidth` with
// `clientWidth` in view (a pixel of rounding counts as none).
export function hiddenEdges(left, scrollWidth, clientWidth) {
  return { start: left > 1, end: left + clientWidth < scrollWidth - 1 };
}

export function scrollCue(el) {
  if (!el) return;
  el.classList.add('scroll-cue');
  const update = () => {
    const edges = hiddenEdges(el.scrollLeft, el.scrollWidth, el.clientWidth);
    el.classList.toggle('more-start', edges.start);
    el.classList.toggle('more-end', edges.end);
  };
  el.addEventListener('scroll', update, { passive: true });
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(update).observe(el);
  if (typeof MutationObserver !== 'undefined') new MutationObserver(update).observe(el, { childList: true, subtree: true });
  update();
}
