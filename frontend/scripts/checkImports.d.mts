export function importGraph(root: string): Map<string, string[]>
export function findCycles(graph: Map<string, string[]>): string[][]
export const LAYER_RULES: Record<string, string[]>
export function layerViolations(root: string, graph: Map<string, string[]>, rules?: Record<string, string[]>): [string, string][]
