// What byId() gives for an id: the element its page's HTML declares for it
// (PageElements is written from the HTML by check-types.mjs), any other id an
// element of no known kind. The pages ask only for their own elements.
type ElementOfTag<Tag extends string> = Tag extends keyof HTMLElementTagNameMap
  ? HTMLElementTagNameMap[Tag]
  : Tag extends keyof SVGElementTagNameMap
    ? SVGElementTagNameMap[Tag]
    : HTMLElement;

interface PageElements {
  [id: string]: HTMLElement | SVGElement;
}
