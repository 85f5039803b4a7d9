export function ProductIcon({ size = 28, className = '' }: { size?: number; className?: string }) {
  return (
    <img src="/icon.svg" width={size} height={size} alt="" draggable={false} className={className} />
  );
}
