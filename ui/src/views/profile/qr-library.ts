// Entry of the separate script assets/qr.js (vite.qr.config.ts): publishes the
// QR library for qr.ts, which loads this script the first time Profile needs it.
import QRCode from "qrcode";
import type { QrGlobal } from "./qr";

(globalThis as QrGlobal).kestrovanQr = QRCode;
