import { createRoot } from 'react-dom/client';
import { App } from './App';
import './styles.css';

// Mounted once, without StrictMode: its doubled effects would start every poll twice.
createRoot(document.getElementById('root')!).render(<App />);
