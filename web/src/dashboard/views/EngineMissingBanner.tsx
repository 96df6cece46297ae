export function EngineMissingBanner() {
  return (
    <div className="banner banner-warn banner-engine">
      {"Engine missing — run "}
      <code>scripts/fetch-engine</code>
      {" (dev) or reinstall."}
    </div>
  );
}
