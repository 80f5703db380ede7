// Runs a map view's heading predictor: a sample step on every answer and input change, the
// "mouse-delta" events while enabled, and a frame step on the view's frame loop. The predicted
// yaw is read from the predictor where it is drawn, so a mouse event costs no render.
import { useEffect, useLayoutEffect, useState } from 'react';
import type { MapMarker } from '../types';
import { useEvent } from '../useEvent';
import { YawPredictor } from './yawPredictor';

export interface YawWaker {
  wake(): void;
  setPredictorFrame(step: (now: number) => boolean): void;
}

export function usePredictedYaw(
  selfYaw: number | undefined,
  enabled: boolean,
  markers: readonly MapMarker[],
  sampleTime: number | undefined,
  sensitivity = 2,
  view?: YawWaker,
): YawPredictor {
  const [predictor] = useState(() => new YawPredictor(sensitivity));

  useLayoutEffect(() => {
    const before = predictor.shown;
    predictor.sample(selfYaw, enabled, sampleTime, sensitivity);
    // a sample that leaves the drawn facing where it was needs no frame
    if (predictor.shown !== before || predictor.fading) view?.wake();
  }, [predictor, selfYaw, enabled, markers, sampleTime, sensitivity, view]);

  useEffect(() => {
    if (!view) return;
    view.setPredictorFrame((now) => predictor.frame(now));
    return () => view.setPredictorFrame(() => false);
  }, [predictor, view]);

  useEvent(
    'mouse-delta',
    (event) => {
      if (predictor.mouse(event.payload)) view?.wake();
    },
    enabled,
  );

  return predictor;
}
