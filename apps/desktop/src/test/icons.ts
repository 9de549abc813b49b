import brandMarks from '../../brand-marks.json';

/**
 * Every picture path under /icons/ that the built front end carries: the marks brand-marks.json
 * names, whether the build copies them from an icon package or from public/icons.
 */
export const SHIPPED_ICONS: ReadonlySet<string> = new Set(Object.keys(brandMarks.marks).map((name) => `/icons/${name}.svg`));
