// The screens that the first screen never needs, each loaded with its code
// the first time it is shown: the chat (with the calls it opens), the
// settings and the call windows. The welcome, sign-in and pending screens stay
// in the first load.

import { lazy } from 'react';

export const ChatScreen = lazy(() => import('../screens/ChatScreen').then((m) => ({ default: m.ChatScreen })));
export const SettingsScreen = lazy(() => import('../screens/SettingsScreen').then((m) => ({ default: m.SettingsScreen })));
export const CallWindow = lazy(() => import('../screens/CallWindows').then((m) => ({ default: m.CallWindow })));
export const IncomingWindow = lazy(() => import('../screens/CallWindows').then((m) => ({ default: m.IncomingWindow })));
