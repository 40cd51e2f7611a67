export function BrandMark({ compact = false }: { compact?: boolean }) {
  return (
    <div className={compact ? "brand brand-compact" : "brand"} aria-label="Quorvane">
      <svg className="brand-mark" viewBox="0 0 48 48" aria-hidden="true" focusable="false">
        <defs>
          <linearGradient id="quorvane-brand-gradient" x1="7" y1="6" x2="42" y2="43" gradientUnits="userSpaceOnUse">
            <stop offset="0" stopColor="#00D5FF" />
            <stop offset="0.5" stopColor="#5271FF" />
            <stop offset="1" stopColor="#9C4DFF" />
          </linearGradient>
        </defs>
        <path
          fill="url(#quorvane-brand-gradient)"
          d="M24 3.5c-9.4 0-17 7.4-17 16.6 0 10.6 11.8 21.2 15.5 24.1a2.4 2.4 0 0 0 3 0C29.2 41.3 41 30.7 41 20.1 41 10.9 33.4 3.5 24 3.5Z"
        />
        <path fill="#fff" d="m24 11.8 8.7 8.7L24 29.2l-8.7-8.7 8.7-8.7Z" />
        <path
          d="M10.8 14.6h6.4M7.8 20.5h6.3M31.2 27.3h6.6"
          fill="none"
          stroke="#fff"
          strokeLinecap="round"
          strokeWidth="2.2"
          opacity="0.78"
        />
      </svg>
      {compact ? null : <span>Quorvane</span>}
    </div>
  );
}
