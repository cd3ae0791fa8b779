// The Kestrovan brand mark: the image alone, or in its glowing badge, with
// the wordmark unless only the mark is wanted.

export const MARK_SRC = "./kestrovan-mark.png";

export function BrandMark(props: { size?: "default" | "large"; badge?: boolean; wordmark?: boolean }) {
  const large = props.size === "large";
  const badge = props.badge ?? true;
  const wordmark = props.wordmark ?? true;
  const px = large ? 48 : 34;
  const img = (
    <img class="brand-img" src={MARK_SRC} alt="" width={badge ? px * 0.62 : px} height={badge ? px * 0.62 : px} />
  );
  return (
    <span class={`brand ${large ? "brand-large" : ""}`}>
      {badge ? (
        <span class="brand-badge" style={{ width: `${px}px`, height: `${px}px`, borderRadius: `${large ? 12 : 10}px` }}>
          {img}
        </span>
      ) : (
        img
      )}
      {wordmark && <span class="brand-word">KESTROVAN</span>}
    </span>
  );
}
