import "@testing-library/jest-dom/vitest";

// jsdom has no layout. Radix (dialogs, scroll areas) watches sizes with ResizeObserver, and the search list
// scrolls its highlighted row into view; both only need to exist here.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
Element.prototype.scrollIntoView ??= function () {};
