// The noise suppressor's worklet node class. Its module defines the class at load time from the
// platform's AudioWorkletNode, so the page loads it on first use (as a chunk of its own): a page
// or a test environment without audio worklets still starts.
export { RnnoiseWorkletNode } from '@sapphi-red/web-noise-suppressor';
