// The QR library as the chunk of its own that qr.ts imports on first use.
export { default } from "qrcode";
