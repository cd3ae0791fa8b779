// Title block at the top of a view, with its actions at the right. The banner
// always follows the header, so every view renders it in the same place.

import type { ComponentChildren } from "preact";
import { Banner } from "./Banner";

export function ViewHeader(props: {
  title: string;
  subtitle?: string;
  children?: ComponentChildren;
  leading?: ComponentChildren;
}) {
  return (
    <>
      <header class="view-header">
        {props.leading}
        <div class="view-header-text">
          <h1>{props.title}</h1>
          {props.subtitle && <p class="muted">{props.subtitle}</p>}
        </div>
        {props.children && <div class="view-header-actions">{props.children}</div>}
      </header>
      <Banner />
    </>
  );
}
