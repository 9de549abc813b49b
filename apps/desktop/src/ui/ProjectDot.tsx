import type { Project } from '../records';

const NO_COLOUR = '#8a8a93';

/** A project's round colour mark; large enough dots also carry the name's initial. */
export function ProjectDot({ project, size = 10 }: { project: Pick<Project, 'name' | 'color'>; size?: number }) {
  const showLetter = size >= 22;
  const letter = project.name === '' ? '?' : [...project.name][0].toUpperCase();
  return (
    <span
      className="proj-dot"
      title={project.name}
      style={{
        width: size,
        height: size,
        background: project.color || NO_COLOUR,
        fontSize: showLetter ? Math.round(size * 0.55) : undefined,
      }}
    >
      {showLetter ? letter : null}
    </span>
  );
}
