// A long list drawn only where the window shows it: the rows in view and a few either side. The list scrolls
// with the window's content area, like the rest of the page, rather than in a box of its own.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useVirtualizer, type Rect, type Virtualizer } from "@tanstack/react-virtual";

// The element whose scrolling moves the list: the window's content area.
function scrollParentOf(element: HTMLElement | null): HTMLElement | null {
  for (let parent = element?.parentElement ?? null; parent; parent = parent.parentElement) {
    const { overflowY } = getComputedStyle(parent);
    if (overflowY === "auto" || overflowY === "scroll") return parent;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

// A scroll area that has not been laid out yet (or a document without layout) has no height: it is taken
// to be as high as the window until it is measured.
function observeScrollRect(instance: Virtualizer<HTMLElement, Element>, report: (rect: Rect) => void) {
  const element = instance.scrollElement;
  if (!element) return;
  const measure = () => report({ width: element.clientWidth, height: element.clientHeight || window.innerHeight });
  measure();
  if (typeof ResizeObserver === "undefined") return;
  const observer = new ResizeObserver(measure);
  observer.observe(element);
  return () => observer.disconnect();
}

export interface WindowListOptions {
  count: number;
  key: (index: number) => string;
  /** A row's height before it is measured. */
  sizeGuess: number;
}

export interface WindowList<E extends HTMLElement> {
  /** On the list's element: its height is the whole list's, and its rows are placed inside it. */
  listRef: RefObject<E | null>;
  virtualizer: Virtualizer<HTMLElement, Element>;
  /** A row's offset inside the list's element. */
  offset: (start: number) => number;
}

export function useWindowList<E extends HTMLElement>({ count, key, sizeGuess }: WindowListOptions): WindowList<E> {
  const listRef = useRef<E>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scrollParentOf(listRef.current),
    estimateSize: () => sizeGuess,
    // A row not laid out yet (or in a document without layout) keeps the guess.
    measureElement: (element) => element.getBoundingClientRect().height || sizeGuess,
    getItemKey: key,
    observeElementRect: observeScrollRect,
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    overscan: 6,
    scrollMargin,
  });
  // Where the list starts in the scrolling content; what stands above it may change.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- measured after every render; the 1 px guard ends it
  useLayoutEffect(() => {
    const element = listRef.current;
    const scroller = element && scrollParentOf(element);
    if (!element || !scroller) return;
    const margin = element.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    if (Math.abs(margin - scrollMargin) >= 1) setScrollMargin(margin);
  });
  return { listRef, virtualizer, offset: (start) => start - scrollMargin };
}
