import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type Ref } from "react";

const MIN_SCALE = 0.5;
const MAX_SCALE = 5;
const BUTTON_STEP = 0.5;
const DOUBLE_CLICK_STEP = 0.7;
const BUTTON_ZOOM_MS = 300;
const RESET_MS = 200;
const DOUBLE_CLICK_MS = 200;
// How strongly one wheel unit (a pixel of scroll) zooms; a usual notch of 100 px changes the scale by ~20 %.
const WHEEL_FACTOR = 0.002;

/** The scale after one zoom step: multiplied by e^exponent, rounded to three decimals, held within limits. */
export function zoomedScale(scale: number, exponent: number): number {
  const rounded = Math.round(scale * Math.exp(exponent) * 1000) / 1000;
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, rounded));
}

interface Transform {
  scale: number;
  x: number;
  y: number;
}

const IDENTITY: Transform = { scale: 1, x: 0, y: 0 };

interface Box {
  width: number;
  height: number;
  /** The picture's rectangle inside the box at scale 1 (it is fitted and centred, so there may be margins). */
  left: number;
  top: number;
  pictureWidth: number;
  pictureHeight: number;
}

// Keeps the picture from being dragged out of the area: a picture larger than the area must cover it on that
// axis, a smaller one stays centred.
function bounded(t: Transform, box: Box): Transform {
  const axis = (offset: number, size: number, start: number, extent: number) => {
    const scaled = extent * t.scale;
    if (scaled <= size) return (size - scaled) / 2 - start * t.scale;
    return Math.min(-start * t.scale, Math.max(size - (start + extent) * t.scale, offset));
  };
  return {
    scale: t.scale,
    x: axis(t.x, box.width, box.left, box.pictureWidth),
    y: axis(t.y, box.height, box.top, box.pictureHeight),
  };
}

// Keeps the content point under (px, py) where it is while the scale changes.
function zoomedAbout(t: Transform, scale: number, px: number, py: number): Transform {
  const ratio = scale / t.scale;
  return { scale, x: px - (px - t.x) * ratio, y: py - (py - t.y) * ratio };
}

const easeOut = (p: number) => 1 - (1 - p) ** 3;

export interface ZoomControls {
  zoomIn: () => void;
  zoomOut: () => void;
  reset: () => void;
}

export interface ZoomPanViewProps {
  src: string;
  alt: string;
  controlsRef?: Ref<ZoomControls>;
  className?: string;
}

/**
 * A picture fitted into its area that can be zoomed (buttons, wheel, pinch, double-click) and panned (drag
 * with any button). `data-scale` on the view holds the scale it is at or animating to.
 */
export function ZoomPanView({ src, alt, controlsRef, className }: ZoomPanViewProps) {
  const area = useRef<HTMLDivElement>(null);
  const picture = useRef<HTMLImageElement>(null);
  const [shown, setShown] = useState<Transform>(IDENTITY);
  // What is on screen, for a step that starts from there; set once it is (a render may be thrown away).
  const shownRef = useRef(shown);
  useLayoutEffect(() => {
    shownRef.current = shown;
  });
  // Steps are taken from where the view is going, not from a frame of a running animation.
  const target = useRef<Transform>(IDENTITY);
  const [targetScale, setTargetScale] = useState(1);
  const frame = useRef(0);
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinchDistance = useRef(0);

  const measure = useCallback((): Box => {
    const width = area.current?.clientWidth ?? 0;
    const height = area.current?.clientHeight ?? 0;
    const natural = picture.current;
    if (!natural?.naturalWidth || !natural.naturalHeight || !width || !height) {
      return { width, height, left: 0, top: 0, pictureWidth: width, pictureHeight: height };
    }
    const fit = Math.min(width / natural.naturalWidth, height / natural.naturalHeight);
    const pictureWidth = natural.naturalWidth * fit;
    const pictureHeight = natural.naturalHeight * fit;
    return {
      width,
      height,
      left: (width - pictureWidth) / 2,
      top: (height - pictureHeight) / 2,
      pictureWidth,
      pictureHeight,
    };
  }, []);

  const go = useCallback((next: Transform, durationMs: number) => {
    cancelAnimationFrame(frame.current);
    const from = shownRef.current;
    target.current = next;
    setTargetScale(next.scale);
    if (durationMs <= 0) {
      setShown(next);
      return;
    }
    const start = performance.now();
    const step = () => {
      const elapsed = Math.max(0, (performance.now() - start) / durationMs);
      if (elapsed >= 1) {
        setShown(next);
        return;
      }
      const p = easeOut(elapsed);
      setShown({
        scale: from.scale + (next.scale - from.scale) * p,
        x: from.x + (next.x - from.x) * p,
        y: from.y + (next.y - from.y) * p,
      });
      frame.current = requestAnimationFrame(step);
    };
    frame.current = requestAnimationFrame(step);
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Zooms about a point given in the area's own coordinates (the centre when none).
  const zoomTo = useCallback(
    (scale: number, durationMs: number, point?: { x: number; y: number }) => {
      const box = measure();
      const px = point?.x ?? box.width / 2;
      const py = point?.y ?? box.height / 2;
      go(bounded(zoomedAbout(target.current, scale, px, py), box), durationMs);
    },
    [go, measure],
  );

  useImperativeHandle(
    controlsRef,
    () => ({
      zoomIn: () => zoomTo(zoomedScale(target.current.scale, BUTTON_STEP), BUTTON_ZOOM_MS),
      zoomOut: () => zoomTo(zoomedScale(target.current.scale, -BUTTON_STEP), BUTTON_ZOOM_MS),
      reset: () => go(IDENTITY, RESET_MS),
    }),
    [go, zoomTo],
  );

  const local = (clientX: number, clientY: number) => {
    const rect = area.current!.getBoundingClientRect();
    return { x: clientX - rect.left, y: clientY - rect.top };
  };

  // React's wheel listener is passive, and the page must not scroll or zoom under the picture.
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const lines = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? 16 : 1;
      const factor = Math.exp(-event.deltaY * lines * WHEEL_FACTOR * (event.ctrlKey ? 4 : 1));
      const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, target.current.scale * factor));
      zoomTo(scale, 0, local(event.clientX, event.clientY));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [zoomTo]);

  const onPointerDown = (event: React.PointerEvent) => {
    area.current?.setPointerCapture?.(event.pointerId);
    pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pointers.current.size === 2) {
      const [a, b] = [...pointers.current.values()];
      pinchDistance.current = Math.hypot(a.x - b.x, a.y - b.y);
    }
  };

  const onPointerMove = (event: React.PointerEvent) => {
    const before = pointers.current.get(event.pointerId);
    if (!before) return;
    const now = { x: event.clientX, y: event.clientY };
    pointers.current.set(event.pointerId, now);
    if (pointers.current.size === 2) {
      const [a, b] = [...pointers.current.values()];
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      if (pinchDistance.current > 0) {
        const scale = Math.min(
          MAX_SCALE,
          Math.max(MIN_SCALE, target.current.scale * (distance / pinchDistance.current)),
        );
        zoomTo(scale, 0, local((a.x + b.x) / 2, (a.y + b.y) / 2));
      }
      pinchDistance.current = distance;
      return;
    }
    const t = target.current;
    go(bounded({ scale: t.scale, x: t.x + now.x - before.x, y: t.y + now.y - before.y }, measure()), 0);
  };

  const onPointerEnd = (event: React.PointerEvent) => {
    pointers.current.delete(event.pointerId);
    pinchDistance.current = 0;
  };

  return (
    <div
      ref={area}
      data-scale={targetScale}
      className={`relative size-full touch-none overflow-hidden select-none ${className ?? ""}`}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onDoubleClick={(event) =>
        zoomTo(
          zoomedScale(target.current.scale, DOUBLE_CLICK_STEP),
          DOUBLE_CLICK_MS,
          local(event.clientX, event.clientY),
        )
      }
      // Dragging with the right button pans; it must not open the web view's menu.
      onContextMenu={(event) => event.preventDefault()}
    >
      <div
        className="size-full origin-top-left"
        style={{ transform: `translate(${shown.x}px, ${shown.y}px) scale(${shown.scale})` }}
      >
        <img
          ref={picture}
          src={src}
          alt={alt}
          draggable={false}
          className="pointer-events-none size-full object-contain"
        />
      </div>
    </div>
  );
}
