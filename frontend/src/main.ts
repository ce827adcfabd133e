import { installDragRegions } from './bridge'
import { bootstrap } from './bootstrap'

installDragRegions()
void bootstrap()
