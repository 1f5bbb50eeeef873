// Every view in English and Simplified Chinese, after checking that the inspection finds each
// fault it looks for; the other languages run beside this file (languages-*.e2e.test.mjs).
import { describeEveryViewIn } from './language-views.mjs'

await describeEveryViewIn(['en-US', 'zh-CN'], { plantedFaults: true })
